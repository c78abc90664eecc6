#include "controllerpki.h"

#include "sandboxtest.h"

#include <QDir>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

namespace zuvotest
{

static bool openssl(const QStringList& args)
{
    RunResult r = run("openssl", args, std::chrono::milliseconds(60000));
    if (r.exitCode != 0)
        std::fprintf(stderr, "openssl %s: %s\n", args.join(' ').toUtf8().constData(),
                     r.err.constData());
    return r.exitCode == 0;
}

bool makeControllerPki(const QString& dir, ControllerPki& pki)
{
    QDir().mkpath(dir);
    const QStringList rsa = {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"};
    pki.caCert = dir + "/ca.crt";
    pki.controllerCert = dir + "/ctl.crt";
    pki.controllerKey = dir + "/ctl.key";
    // The order matters, as each step reads files made before it, and && stops at the first
    // failure. The paths in pki are set even then, so the result must be checked.
    return openssl(QStringList{"genpkey"} + rsa + QStringList{"-out", dir + "/ca.key"}) &&
           openssl({"req", "-new", "-x509", "-key", dir + "/ca.key", "-out", pki.caCert, "-days",
                    "2", "-subj", "/CN=Zuvo Test CA", "-sha256"}) &&
           openssl(QStringList{"genpkey"} + rsa + QStringList{"-out", pki.controllerKey}) &&
           openssl({"req", "-new", "-key", pki.controllerKey, "-out", dir + "/ctl.csr", "-subj",
                    "/CN=controller"}) &&
           openssl({"x509", "-req", "-in", dir + "/ctl.csr", "-CA", pki.caCert, "-CAkey",
                    dir + "/ca.key", "-CAcreateserial", "-out", pki.controllerCert, "-days", "2"});
}

QStringList securedControllerProfile(const ControllerPki& pki, const QString& user,
                                     const QString& password, const QString& sessionId)
{
    // Changes the environment of the whole test process, replacing an earlier value. It must run
    // before a client loads OpenSSL's default CA file.
    setenv("SSL_CERT_FILE", pki.caCert.toUtf8().constData(), 1);
    return {"set sec.cert " + pki.controllerCert, "set sec.key " + pki.controllerKey,
            "set sec.user " + user, "set sec.password " + password,
            "set sec.sessionid " + sessionId};
}

} // namespace zuvotest
