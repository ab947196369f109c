#include "NCAStoreReadAnswer.h"

namespace
{
const char kOk[] = "ok ";
const char kError[] = "error ";
const size_t kMaxDigits = 18;

bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

bool startsWith(const char* data, size_t size, const char* prefix, size_t length)
{
    return size >= length && std::char_traits<char>::compare(data, prefix, length) == 0;
}
} // namespace

std::string NCAStoreReadAnswer::ok(int64_t count)
{
    const int64_t largest = 999999999999999999LL;
    return kOk + std::to_string(count < 0 ? 0 : count > largest ? largest : count) + '\n';
}

std::string NCAStoreReadAnswer::error(const std::string& reason)
{
    std::string text = reason.empty() ? std::string("unknown failure") : reason.substr(0, MaxReason);
    for (char& c : text)
        if (isControl(static_cast<unsigned char>(c)))
            c = '?';
    return kError + text + '\n';
}

bool NCAStoreReadAnswer::parse(const char* data, size_t size, Answer& answer)
{
    if (data == nullptr || size < 2 || size > MaxSize || data[size - 1] != '\n')
        return false;
    const size_t okLength = sizeof kOk - 1;
    const size_t errorLength = sizeof kError - 1;
    if (startsWith(data, size, kOk, okLength)) {
        const char* digits = data + okLength;
        const size_t n = size - okLength - 1;
        if (n == 0 || n > kMaxDigits || (digits[0] == '0' && n > 1))
            return false;
        int64_t count = 0;
        for (size_t i = 0; i < n; ++i) {
            if (digits[i] < '0' || digits[i] > '9')
                return false;
            count = count * 10 + (digits[i] - '0');
        }
        answer.ok = true;
        answer.count = count;
        answer.reason.clear();
        return true;
    }
    if (startsWith(data, size, kError, errorLength)) {
        const char* text = data + errorLength;
        const size_t n = size - errorLength - 1;
        if (n == 0 || n > MaxReason)
            return false;
        for (size_t i = 0; i < n; ++i)
            if (isControl(static_cast<unsigned char>(text[i])))
                return false;
        answer.ok = false;
        answer.count = 0;
        answer.reason.assign(text, n);
        return true;
    }
    return false;
}
