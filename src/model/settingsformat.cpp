/*
 * Reads and writes the settings file: a QDataStream byte array holding the Blowfish cipher text of
 * a QDataStream-encoded QVariantMap. Reading decrypts, then decodes the map with its own recursive
 * reader (readMap, readList, readValue), which takes only a fixed set of type ids and bounds both
 * the nesting depth and every count. Writing turns JSON values into variant lists and maps, lets
 * QDataStream encode the map and encrypts the result in fileFor(). The same key() and padding
 * setting serve both directions, so a file written here reads back.
 */
#include "model/settingsformat.h"

#include <QDataStream>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QPoint>
#include <QSize>
#include <QStringList>
#include <QVariantList>

#include "model/blowfish.h"

namespace {

// The settings file is read back only in the value types the application stores. Qt's
// own reader takes any type a file names, and some of its readers trust the lengths in
// the file (a QBitArray with a forged length writes past its buffer): a file planted or
// damaged must not reach them.
constexpr int MaxDepth = 16;
// Counts above 1,048,576 are refused before any element is read, so a forged count cannot drive
// the loops through billions of iterations.
constexpr quint32 MaxEntries = 1u << 20;

// Declared ahead because readList() and readMap() call back into it for their elements.
bool readValue(QDataStream &in, QVariant *value, int depth);

bool readCount(QDataStream &in, quint32 *count)
{
    in >> *count;
    // 0xfffffffe announces a 64-bit count; nothing we store is that long.
    return in.status() == QDataStream::Ok && *count <= MaxEntries;
}

// Relies on QDataStream's own reader for T; a short or damaged stream shows in the status, which
// is what the result reports.
template<typename T>
bool readPlain(QDataStream &in, QVariant *value)
{
    T plain;
    in >> plain;
    *value = QVariant::fromValue(plain);
    return in.status() == QDataStream::Ok;
}

// Elements are appended as they are read, so memory follows what the stream actually holds rather
// than the count it announces.
bool readList(QDataStream &in, QVariant *value, int depth)
{
    quint32 count = 0;
    if (!readCount(in, &count))
        return false;
    QVariantList list;
    for (quint32 i = 0; i < count; ++i) {
        QVariant element;
        if (!readValue(in, &element, depth + 1))
            return false;
        list.append(element);
    }
    *value = list;
    return true;
}

// A key that appears twice keeps its last value. On failure the map may hold some entries, but
// read() only copies it after full success.
bool readMap(QDataStream &in, QVariantMap *map, int depth)
{
    quint32 count = 0;
    if (!readCount(in, &count))
        return false;
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        in >> key;
        QVariant element;
        if (in.status() != QDataStream::Ok || !readValue(in, &element, depth + 1))
            return false;
        map->insert(key, element);
    }
    return true;
}

// One QVariant as QDataStream writes it: the type's id, the null flag, the value.
bool readValue(QDataStream &in, QVariant *value, int depth)
{
    // Depth 0 is the top map's values; values nested more than 16 levels deep fail the whole read.
    if (depth > MaxDepth)
        return false;
    // The null flag is read so the stream stays aligned on the value bytes that follow it.
    quint32 type = 0;
    qint8 isNull = 0;
    in >> type >> isNull;
    if (in.status() != QDataStream::Ok)
        return false;
    // Any type id not listed below, QBitArray among them, fails the read in the default case.
    switch (type) {
    // An invalid QVariant is written with no value bytes, so nothing more is read.
    case QMetaType::UnknownType:
        *value = QVariant();
        return true;
    case QMetaType::Nullptr:  // a JSON null of the cloud's, kept in a stored list
        *value = QVariant::fromValue(nullptr);
        return true;
    case QMetaType::Bool:
        return readPlain<bool>(in, value);
    case QMetaType::Int:
        return readPlain<qint32>(in, value);
    case QMetaType::UInt:
        return readPlain<quint32>(in, value);
    case QMetaType::LongLong:
        return readPlain<qint64>(in, value);
    case QMetaType::ULongLong:
        return readPlain<quint64>(in, value);
    case QMetaType::Double:
        return readPlain<double>(in, value);
    case QMetaType::QString:
        return readPlain<QString>(in, value);
    case QMetaType::QByteArray:
        return readPlain<QByteArray>(in, value);
    case QMetaType::QSize:
        return readPlain<QSize>(in, value);
    case QMetaType::QPoint:
        return readPlain<QPoint>(in, value);
    // Read element by element rather than through QDataStream's list reader so the count first
    // passes readCount(); the loop stops at the first stream error.
    case QMetaType::QStringList: {
        quint32 count = 0;
        if (!readCount(in, &count))
            return false;
        QStringList list;
        for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
            QString text;
            in >> text;
            list.append(text);
        }
        *value = list;
        return in.status() == QDataStream::Ok;
    }
    case QMetaType::QVariantList:
        return readList(in, value, depth);
    case QMetaType::QVariantMap: {
        QVariantMap map;
        if (!readMap(in, &map, depth))
            return false;
        *value = map;
        return true;
    }
    default:
        return false;
    }
}

} // namespace

namespace HlvSettingsFormat {

// Both read() and fileFor() use it, so the two directions always agree.
QByteArray key()
{
    return QByteArrayLiteral("Qrm$Tbx7w3kk9pa-zuLmorweD");
}

bool read(QIODevice &device, QVariantMap &map)
{
    QByteArray cipherText;
    QDataStream fileStream(&device);
    // Unwraps the outer byte array that fileFor() wrote around the cipher text.
    fileStream >> cipherText;

    Blowfish cipher(key());
    cipher.setPaddingEnabled(true);
    const QByteArray clearText = cipher.decrypted(cipherText);

    // An empty clear text fails in readCount(), since the stream ends before the count.
    QDataStream in(clearText);
    QVariantMap read;
    // The caller's map is assigned only after the whole read succeeded, so a failed read leaves it
    // as it was.
    if (!readMap(in, &read, 0))
        return false;
    map = read;
    return true;
}

QByteArray encoded(const QVariantMap &map)
{
    QVariantMap plain = map;
    for (auto it = plain.begin(); it != plain.end(); ++it) {
        // Only top level values are checked; toVariantList() and toVariantMap() convert whatever
        // is nested inside them into types readValue() accepts.
        if (it->metaType().id() == QMetaType::QJsonArray)
            *it = it->toJsonArray().toVariantList();
        else if (it->metaType().id() == QMetaType::QJsonObject)
            *it = it->toJsonObject().toVariantMap();
        else if (it->metaType().id() == QMetaType::QJsonValue)
            *it = it->toJsonValue().toVariant();
    }
    QByteArray clearText;
    {
        // The stream lives only in this block, so it is done with clearText before fileFor() reads
        // it.
        QDataStream out(&clearText, QIODevice::WriteOnly);
        out << plain;
    }
    return fileFor(clearText);
}

QByteArray fileFor(const QByteArray &clearText)
{
    Blowfish cipher(key());
    cipher.setPaddingEnabled(true);
    QByteArray file;
    QDataStream out(&file, QIODevice::WriteOnly);
    // The byte array wrapper mirrors the fileStream >> cipherText in read().
    out << cipher.encrypted(clearText);
    return file;
}

} // namespace HlvSettingsFormat
