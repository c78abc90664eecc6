// A test CA and an RSA controller certificate it signed, made by the openssl command-line tool
// in the test's private folder (no key is kept in the tree).
#pragma once

#include <QString>

namespace zuvotest
{

struct ControllerPki {
    QString caCert, controllerCert, controllerKey;
};

// False when the tool failed; what it said goes to standard error.
bool makeControllerPki(const QString& dir, ControllerPki& pki);

// Profile lines of a controller stand-in that secures its channels with that certificate and
// takes the given login; the test CA is trusted through OpenSSL's default CA file.
QStringList securedControllerProfile(const ControllerPki& pki, const QString& user,
                                     const QString& password, const QString& sessionId);

} // namespace zuvotest
