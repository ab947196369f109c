/*
 * Gives database records a default removal that leaves the database untouched.
 */
#include "NCADBRecord.h"

#include "KDbConnectionPtr.h"

NCADBRecord::~NCADBRecord() = default;

void NCADBRecord::remove(KDbConnectionPtr conn)
{
    (void)conn;
}
