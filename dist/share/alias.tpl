# Written by the deployment daemon for one application; changes are overwritten.
# Every value is quoted, and the daemon refuses values that could end a quote.
Alias "${alias}" "${path}"
<Directory "${path}">
    Options +FollowSymLinks
    AllowOverride All
    Require all granted
</Directory>
