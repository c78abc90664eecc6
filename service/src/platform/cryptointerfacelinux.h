// Key holder for the secrets the agent stores or hands to other programs: a session key that
// encrypts data and a pass-phrase key that protects the session key when it is exported. Keys
// are held as lowercase hexadecimal text; nothing here writes files or logs key material.
#pragma once

#include <QString>

class CCryptoInterface
{
public:
    // Key types.
    enum KeyType : int { SessionKey = 0, PassphraseKey = 1 };

    // Every operation: 0 success, 1 failure.
    virtual int generateKey(unsigned int keyType) = 0;
    virtual int initialize() = 0;
    virtual int exportKey(int keyType, QString& key, bool protect) = 0;
    virtual int importKey(int keyType, const QString& key, bool isProtected) = 0;
    virtual int encrypt(const QString& plain, QString& cipherHex) = 0;
    virtual int decrypt(const QString& cipherHex, QString& plain) = 0;

protected:
    CCryptoInterface() = default;
    // Not virtual: an instance is destroyed through its concrete class, never through here.
    ~CCryptoInterface() = default;
    CCryptoInterface(const CCryptoInterface&) = default;
    CCryptoInterface& operator=(const CCryptoInterface&) = default;
};

class CCryptoInterfaceLinux final : public CCryptoInterface
{
public:
    static constexpr int kDefaultKeySize = 32;

    CCryptoInterfaceLinux();
    explicit CCryptoInterfaceLinux(int keySize);
    // Overwrites both keys before their memory is released.
    ~CCryptoInterfaceLinux();
    CCryptoInterfaceLinux(const CCryptoInterfaceLinux&) = delete;
    CCryptoInterfaceLinux& operator=(const CCryptoInterfaceLinux&) = delete;

    int generateKey(unsigned int keyType) override;
    // Nothing to prepare on this platform; 0.
    int initialize() override;
    int exportKey(int keyType, QString& key, bool protect) override;
    int importKey(int keyType, const QString& key, bool isProtected) override;
    int encrypt(const QString& plain, QString& cipherHex) override;
    int decrypt(const QString& cipherHex, QString& plain) override;

    int keySize() const { return m_keysize; }

private:
    // The leading hexadecimal digits an AES form of that many key bytes takes as its key;
    // empty when the key text is shorter.
    static QString aesKey(const QString& keyText, int keyBytes);

    QString m_passphrasekey;
    QString m_sessionkey;
    int m_keysize;
};
