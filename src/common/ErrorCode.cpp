/*
 * Turns each ErrorCode into its enumerator name as text, and tests whether a code belongs to the
 * serial transmission group, both by number alone.
 */
#include "common/ErrorCode.h"

namespace Common {

std::string ec2str(ErrorCode ec)
{
    // The switch has a case for every enumerator of the header, and each case returns. A new
    // enumerator needs its own case here, or ec2str reports it as UnknownErrorCode.
    switch (ec) {
    case Success: return "Success";
    case IllegalValue: return "IllegalValue";
    case IllegalPosition: return "IllegalPosition";
    case IllegalCount: return "IllegalCount";
    case InhibitedPosition: return "InhibitedPosition";
    case DeviceDetached: return "DeviceDetached";
    case CoinReserveExceeded: return "CoinReserveExceeded";
    case CoinCapacityLimit: return "CoinCapacityLimit";
    case TransmissionTimeout: return "TransmissionTimeout";
    case TransmissionAuthenticationFailed: return "TransmissionAuthenticationFailed";
    case TransmissionResponseMalformed: return "TransmissionResponseMalformed";
    case TransmissionRequestMalformed: return "TransmissionRequestMalformed";
    case BlockchainHeadNotFound: return "BlockchainHeadNotFound";
    case BlockchainNotMatch: return "BlockchainNotMatch";
    case TransactionInProgress: return "TransactionInProgress";
    case TransactionNotFound: return "TransactionNotFound";
    case TransactionTampered: return "TransactionTampered";
    case General: return "General";
    case InvalidArgument: return "InvalidArgument";
    case Device: return "Device";
    case Requirements: return "Requirements";
    case CommandUnknown: return "CommandUnknown";
    case FileNotFound: return "FileNotFound";
    case FileInUse: return "FileInUse";
    case FileErrorGeneral: return "FileErrorGeneral";
    case FileErrorFormat: return "FileErrorFormat";
    case FileErrorName: return "FileErrorName";
    case FileErrorSize: return "FileErrorSize";
    case FileErrorDescriptor: return "FileErrorDescriptor";
    case FileErrorSequence: return "FileErrorSequence";
    case FileErrorXfer: return "FileErrorXfer";
    case FileErrorSd: return "FileErrorSd";
    case FileErrorInternal: return "FileErrorInternal";
    case OtaErrorGeneral: return "OtaErrorGeneral";
    case OtaErrorFormat: return "OtaErrorFormat";
    case OtaErrorSize: return "OtaErrorSize";
    case OtaErrorSequence: return "OtaErrorSequence";
    case OtaErrorXfer: return "OtaErrorXfer";
    case OtaErrorStorage: return "OtaErrorStorage";
    case OtaErrorInternal: return "OtaErrorInternal";
    case ActionAborted: return "ActionAborted";
    case ActionCanceled: return "ActionCanceled";
    case ActionCoin: return "ActionCoin";
    case ActionInterrupt: return "ActionInterrupt";
    case ActionInhibit: return "ActionInhibit";
    case ActionNotFound: return "ActionNotFound";
    case ConfigLoading: return "ConfigLoading";
    case ConfigGeneral: return "ConfigGeneral";
    case ConfigNotFound: return "ConfigNotFound";
    case ConfigSyntax: return "ConfigSyntax";
    case ConfigSize: return "ConfigSize";
    case ConfigIo: return "ConfigIo";
    case ConfigCorrupt: return "ConfigCorrupt";
    case CodeTranslationMissing: return "CodeTranslationMissing";
    }
    // ErrorCode has int as its fixed base, so any int value can be held and passed in. One
    // matching no case, such as 42 or 300, ends here.
    return "UnknownErrorCode";
}

bool isTransmissionFailure(ErrorCode ec)
{
    // The four transmission codes are 80 to 83 with no gap, so a range test covers them: 82 gives
    // true, while 79 and 100 give false. Any code numbered inside 80..83 joins the group; one
    // outside it does not.
    return ec >= TransmissionTimeout && ec <= TransmissionRequestMalformed;
}

} // namespace Common
