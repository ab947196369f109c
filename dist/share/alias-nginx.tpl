# Written by the deployment daemon for one application; changes are overwritten.
# The application is reached through its link under the server's document root.
location "${alias}" {
    index index.php index.html;
    try_files $uri $uri/ =404;
}
