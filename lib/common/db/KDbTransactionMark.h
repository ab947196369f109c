#ifndef KDBTRANSACTIONMARK_H
#define KDBTRANSACTIONMARK_H

class QSqlDatabase;

/// Marks a connection whose transaction is open (or no longer open). A
/// statement on a marked connection never reopens it when it was dropped: the
/// server has rolled the transaction back, and the statements after a reopen
/// would run outside any transaction, so the caller must hear of the loss.
void kdbSetTransactionOpen(const QSqlDatabase& db, bool open);
/// Whether a connection is marked so.
bool kdbTransactionOpen(const QSqlDatabase& db);

#endif // KDBTRANSACTIONMARK_H
