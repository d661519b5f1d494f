#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QVariantMap>

// The settings file's bytes: a QDataStream byte array holding the Blowfish-ECB (PKCS#5
// padded) cipher text of the QDataStream form of the settings map. Earlier versions
// wrote it through QSettings' registered format "hlv"; these functions read and write
// the same bytes.
namespace HlvSettingsFormat {
QByteArray key();
// The map in a file's bytes. Only the value types the application stores are read;
// false for anything else, and for a file that does not decrypt.
bool read(QIODevice &device, QVariantMap &map);
// The file's bytes for a map. Values kept as JSON (arrays, objects) are written as the
// variant lists and maps they stand for, as earlier versions stored them.
QByteArray encoded(const QVariantMap &map);
// The file's bytes around a map's encoding: the encoding encrypted, as a byte array.
QByteArray fileFor(const QByteArray &clearText);
} // namespace HlvSettingsFormat
