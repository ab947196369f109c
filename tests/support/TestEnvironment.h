#ifndef TESTENVIRONMENT_H
#define TESTENVIRONMENT_H

#include <QtCore/QByteArray>

/// Sets an environment variable for a test's span and puts back what was
/// there before, an unset variable included: a variable "restored" to an
/// empty value is set, and an empty KOVO_TMPDIR puts key and pid files of
/// every later user directly under the root directory.
class TestEnvironmentVariable
{
public:
    TestEnvironmentVariable(const char* name, const QByteArray& value)
        : _name(name), _old(qgetenv(name)), _wasSet(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    ~TestEnvironmentVariable() { restore(); }
    TestEnvironmentVariable(const TestEnvironmentVariable&) = delete;
    TestEnvironmentVariable& operator=(const TestEnvironmentVariable&) = delete;

    /// Puts the old state back now (again when the object goes: harmless).
    void restore() const
    {
        if (_wasSet)
            qputenv(_name, _old);
        else
            qunsetenv(_name);
    }

private:
    const char* _name;
    QByteArray _old;
    bool _wasSet;
};

#endif // TESTENVIRONMENT_H
