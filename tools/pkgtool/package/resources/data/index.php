<!DOCTYPE html>
<html>
<head>
<title>%1 - Kovo sample package</title>
</head>
<body style="text-align: center">
<h1>Hello world</h1>
<div style="font-size: 40px">%1 says hello</div>
</body>
</html>
