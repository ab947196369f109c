# Written by the deployment daemon for the application at "/"; changes are overwritten.
location / {
    root "${path}";
    index index.php index.html;
    try_files $uri $uri/ =404;
}
