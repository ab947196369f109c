# Written by the deployment daemon for a named virtual host; changes are overwritten.
<VirtualHost *:${port}>
    ServerName "${vhost}"
    DocumentRoot "${docroot}"
    <Directory "${docroot}">
        Require all granted
    </Directory>
    IncludeOptional "${aliasdir}/*.conf"
</VirtualHost>
