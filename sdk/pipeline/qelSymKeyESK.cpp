// The symmetric-key session-key writer. It leaves no module of its own in
// the chain: only a Join whose FIFO holds the packets.
#include "qelSymKeyESKInternal.h"

#include "qelCFBInternal.h"
#include "qelContext.h"
#include "qelHelpers.h"
#include "qelJoinModuleInternal.h"
#include "qelPacketBuilderInternal.h"
#include "qelPacketHeaderInternal.h"
#include "qelSessionKeyItemInternal.h"
#include "qelSessionKeyPacketInternal.h"
#include "qelStringToKeyInternal.h"
#include "qelSymmetricCipherInternal.h"

#include <cstring>

namespace {

using OwnedCFB = qel::Owned<QELCFBContext, qelCFBFree>;

// Set up once in qelSymKeyESKCreate and reused for every passphrase. With no session key,
// sessionCipher stays null and the other members stay empty, so no packet carries a sealed key.
struct SessionKeyCipher {
    const QELCipherDescriptor *sessionCipher = nullptr; // of the block's first octet
    OwnedCFB cfb;                                        // of the packet's cipher
    qel::WipedBuffer<std::uint8_t> key;                  // the packet cipher's key size
    qel::WipedBuffer<std::uint8_t> sealed;               // the session key sealed with it: no secret
};

// Writes every passphrase's packet into the Join's FIFO.
QELStatus writePackets(QELContext *context, QELPipeModule *join, QELStringToKey *defaultS2K,
                       const QELSymKeyPassphrase *passphrases, std::uint8_t algorithm,
                       const std::uint8_t *sessionKey, SessionKeyCipher &sk)
{
    QELMemoryMgr *mgr = qelContextGetMemoryMgr(context);
    qel::WipedBuffer<std::uint8_t> packet;
    // The sealed bytes are the algorithm octet plus the session key. For example, a cipher with a
    // 16-byte key gives 17 sealed bytes. Zero means no session key was given.
    const std::size_t sealed = sk.sessionCipher != nullptr ? sk.sessionCipher->keySize + 1 : 0;
    for (const QELSymKeyPassphrase *p = passphrases; p != nullptr; p = p->next) {
        // A passphrase's own specifier wins over the default. If both are null, the call fails
        // with BadParams.
        QELStringToKey *s2k = p->s2k != nullptr ? p->s2k : defaultS2K;
        if (s2k == nullptr || s2k->specifier == nullptr)
            return QELError_BadParams;
        const std::size_t body = qel::packet::symKeyESKSize(s2k->specifierLength, sealed);
        if (body > QELSymKeyESKMaxBody)
            return QELError_BadParams;
        // The buffer is reused across passphrases and reallocated only when a larger body needs
        // it. The three extra octets are room for the header.
        if (packet.size() < body + 3 && !packet.reset(mgr, body + 3))
            return QELError_OutOfMemory;
        qel::packet::SymKeyESKBody esk;
        esk.cipher = algorithm;
        esk.specifier = {s2k->specifier, s2k->specifierLength};
        if (sealed != 0) {
            const std::size_t keySize = qelCFBGetKeySize(sk.cfb.get());
            // The key derived from the passphrase is wiped right after CFB init, whether or not
            // init succeeded. The CFB state is wiped before the status is checked, so no key
            // material outlives an iteration on any path.
            QELStatus s = qelSessionKeyDerive(s2k, p->passphrase, p->length, sk.key.data(), keySize);
            if (s == 0)
                s = qelCFBInit(sk.cfb.get(), sk.key.data(), nullptr);
            qelSecureWipe(sk.key.data(), keySize);
            if (s == 0)
                s = qelCFBEncryptInternal(sk.cfb.get(), sessionKey, sealed, sk.sealed.data());
            qelCFBWipe(sk.cfb.get());
            if (s != 0)
                return s;
            esk.sealedKey = {sk.sealed.data(), sealed};
        }
        // The body's bound keeps its header within the three octets left.
        qel::packet::PacketBuilder built({packet.data(), packet.size()});
        // The body is written by the callback into the space the builder reserves after the
        // header.
        if (QELStatus s = built.packet(qel::packet::newFormatOctet(qel::packet::Tag::SymmetricKeyEncryptedSessionKey),
                                       body, [&](std::uint8_t *to) {
                                           static_cast<void>(qel::packet::writeSymKeyESK(esk, {to, body}));
                                           return QELStatus(QELError_NoErr);
                                       });
            s != QELError_NoErr)
            return s;
        QELStatus status = 0;
        // A short hold with no status is reported as WriteFailed, so the caller never gets a zero
        // status for a packet that was lost.
        if (qelJoinModuleHold(join, built.data(), built.size(), &status) != built.size())
            return status != 0 ? status : QELError_WriteFailed;
    }
    return 0;
}

} // namespace

QELPipeModule **qelSymKeyESKCreate(QELContext *context, QELPipeModule **slot, std::int32_t version,
                                   const QELFifoDescriptor *fifoKind, QELStringToKey *defaultS2K,
                                   const QELSymKeyPassphrase *passphrases, std::uint8_t algorithm,
                                   const std::uint8_t *sessionKey)
{
    if (slot == nullptr)
        return nullptr;
    // qelJoinModuleInsert stores the new Join here and returns its downstream slot.
    QELPipeModule *join = nullptr;
    QELPipeModule **joinDownstream = qelJoinModuleInsert(context, &join, fifoKind);
    if (joinDownstream == nullptr)
        return nullptr;
    QELStatus status = 0;
    // Version 3 or lower skips this block entirely. The Join is still linked into the chain, but
    // it holds no packets.
    if (version > 3) {
        SessionKeyCipher sk;
        const QELCipherDescriptor *packetCipher = qelCipherDescriptorFind(algorithm);
        if (packetCipher == nullptr)
            status = QELError_UnknownCipherAlgorithm;
        if (status == 0 && sessionKey != nullptr) {
            // The first octet of sessionKey names the session cipher. Its key size, plus one,
            // fixes the length of the sealed block.
            sk.sessionCipher = qelCipherDescriptorFind(sessionKey[0]);
            if (sk.sessionCipher == nullptr)
                status = QELError_UnknownCipherAlgorithm;
            else {
                // The CFB runs the packet's cipher (algorithm) and is keyed with a key of that
                // cipher's size, derived from each passphrase.
                sk.cfb.reset(qelCFBCreateForDescriptor(qelContextGetMemoryMgr(context), packetCipher));
                if (!sk.cfb || !sk.key.reset(qelContextGetMemoryMgr(context), packetCipher->keySize) ||
                    !sk.sealed.reset(qelContextGetMemoryMgr(context), sk.sessionCipher->keySize + 1, false))
                    status = QELError_OutOfMemory;
            }
        }
        if (status == 0)
            status = writePackets(context, join, defaultS2K, passphrases, algorithm, sessionKey, sk);
    }
    // On failure only the Join is destroyed. Nothing has been written through the slot yet, so it
    // keeps its old contents.
    if (status != 0) {
        qelPipeDestroy(join);
        return nullptr;
    }
    *joinDownstream = *slot;
    *slot = join;
    return joinDownstream;
}
