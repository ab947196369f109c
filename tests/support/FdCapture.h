#ifndef FDCAPTURE_H
#define FDCAPTURE_H

#include <QtCore/QByteArray>
#include <QtCore/QFile>

#include <cstdio>
#include <unistd.h>

/// Redirects a file descriptor (1 or 2) of this process into a temporary file
/// for as long as the object lives; text() gives what was written so far.
class FdCapture
{
public:
    explicit FdCapture(int fd) : _fd(fd), _file(std::tmpfile())
    {
        std::fflush(nullptr);
        _saved = ::dup(fd);
        ::dup2(::fileno(_file), fd);
    }
    ~FdCapture()
    {
        restore();
        std::fclose(_file);
    }
    QByteArray text()
    {
        std::fflush(nullptr);
        QFile reader;
        reader.open(::dup(::fileno(_file)), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle);
        reader.seek(0);
        return reader.readAll();
    }
    void restore()
    {
        if (_saved < 0)
            return;
        std::fflush(nullptr);
        ::dup2(_saved, _fd);
        ::close(_saved);
        _saved = -1;
    }

private:
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;
    int _fd;
    std::FILE* _file;
    int _saved = -1;
};

#endif // FDCAPTURE_H
