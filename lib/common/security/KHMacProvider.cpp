#include "KHMacProvider.h"

KHMacProvider::KHMacProvider(int blockSize) : _blockSize(blockSize)
{
}

KHMacProvider::~KHMacProvider() = default;

QByteArray KHMacProvider::hashMessage(const QByteArray& message)
{
    init();
    appendBlock(message);
    return completedHash();
}

QByteArray KHMacProvider::hmacHash(const QByteArray& message, const QByteArray& key)
{
    const int blockSize = _blockSize;
    QByteArray keyBlock = key;
    if (keyBlock.size() > blockSize) {
        init();
        appendBlock(keyBlock);
        keyBlock = rowCompletedHash();
    }
    if (keyBlock.size() < blockSize)
        keyBlock.append(QByteArray(blockSize - keyBlock.size(), '\0'));

    QByteArray innerPad(blockSize, '\0');
    QByteArray outerPad(blockSize, '\0');
    for (int i = 0; i < blockSize; ++i) {
        innerPad[i] = char(keyBlock.at(i) ^ 0x36);
        outerPad[i] = char(keyBlock.at(i) ^ 0x5c);
    }

    // Each MAC starts from a fresh context, whatever the provider did before.
    init();
    appendBlock(innerPad);
    appendBlock(message);
    const QByteArray inner = rowCompletedHash();

    init();
    appendBlock(outerPad);
    appendBlock(inner);
    return completedHash();
}
