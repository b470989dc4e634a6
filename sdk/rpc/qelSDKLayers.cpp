// SDK start-up with every layer in place: the layers above the foundation
// install the tables through which the foundation reaches them (the service
// client's own among them), the PKI toolkit fills the jobs' certificate
// paths, the service's dispatchers fill the tables through which the crypto
// and key layers reach the service, then the foundation starts the SDK.
#include "qelSDK.h"

#include "qelCryptoSeamsInternal.h"
#include "qelKeysSeamsInternal.h"
#include "qelLayerSeamsInternal.h"
#include "qelPKIJobSeamsInternal.h"
#include "qelPubKeySeamsInternal.h"
#include "qelRPCClientInternal.h"
#include "qelRPCDispatchInternal.h"
#include "qelRandomDispatchInternal.h"
#include "qelSDKInternal.h"
#include "qelX509KeysSeamsInternal.h"

#include <algorithm>
#include <climits>

namespace {

// The last clean-up, and the undo of a start-up that failed after
// connecting: the registration ends and the connection goes with it, so
// that the next start-up, with the service or without, begins from a
// process that never connected.
QELStatus endSession()
{
    const QELStatus status = qelRPCClientExit();
    qelRPCEndSession();
    return status;
}

constexpr QELServiceSeams kSeams{
    .enabled = qelRPCEnabled,
    .connect = qelRPCConnect,
    .clientExit = endSession,
    .selfTestNone = qelSelfTestNone,
};

} // namespace

QELStatus qelSDKSetServiceTimeout(std::uint32_t milliseconds)
{
    qelRPCSetReplyTimeout(milliseconds == 0 ? -1 : static_cast<int>(std::min<std::uint32_t>(milliseconds, INT_MAX)));
    return QELError_NoErr;
}

QELStatus qelSDKInit(std::uint32_t flags)
{
    qelCryptoSeamsInstall();
    qelPubKeySeamsInstall();
    qelKeysSeamsInstall();
    qelX509KeysSeamsInstall();
    qelPKIJobSeamsInstall();
    qelLayerSeamsInstallService(&kSeams);
    qelRandomDispatchInstall();
    qelKeyDispatchInstall();
    return qelSDKStart(flags);
}
