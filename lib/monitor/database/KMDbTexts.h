#ifndef KMDBTEXTS_H
#define KMDBTEXTS_H

/// Texts compiled into every program that keeps the monitor's databases.
namespace KMDbTexts
{
/// The monitor database schema for SQLite, statements separated by ";".
extern const char* const SqlString;
/// The tracing database schema for SQLite, statements separated by ";".
extern const char* const SqlStringTracing;
/// The named-statement catalogue of the monitor and tracing databases; the
/// issues module runs statements of the very same text.
extern const char* const QueriesXml;
} // namespace KMDbTexts

#endif // KMDBTEXTS_H
