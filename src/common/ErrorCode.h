#pragma once

#include <string>

namespace Common {

// Result of almost every operation of the service. The numbers travel as
// "code" in MQTT failure replies and are compared by number everywhere, so
// none may ever be renumbered; the enumerator names are the "what" texts.
enum ErrorCode : int {
    Success = 0,

    // request checks
    IllegalValue = 10,
    IllegalPosition = 11,
    IllegalCount = 12,
    InhibitedPosition = 13,
    DeviceDetached = 14,

    // coin limits
    CoinReserveExceeded = 50,
    CoinCapacityLimit = 51,

    // serial transmission
    TransmissionTimeout = 80,
    TransmissionAuthenticationFailed = 81,
    TransmissionResponseMalformed = 82,
    TransmissionRequestMalformed = 83,

    // hash chain
    BlockchainHeadNotFound = 100,
    BlockchainNotMatch = 101,

    // transactions
    TransactionInProgress = 150,
    TransactionNotFound = 151,
    TransactionTampered = 152,

    // general board codes
    General = 200,
    InvalidArgument = 201,
    Device = 202,
    Requirements = 203,
    CommandUnknown = 204,

    // board file codes
    FileNotFound = 226,
    FileInUse = 227,
    FileErrorGeneral = 228,
    FileErrorFormat = 229,
    FileErrorName = 230,
    FileErrorSize = 231,
    FileErrorDescriptor = 232,
    FileErrorSequence = 233,
    FileErrorXfer = 234,
    FileErrorSd = 235,
    FileErrorInternal = 236,

    // board firmware-update codes
    OtaErrorGeneral = 251,
    OtaErrorFormat = 252,
    OtaErrorSize = 253,
    OtaErrorSequence = 254,
    OtaErrorXfer = 255,
    OtaErrorStorage = 256,
    OtaErrorInternal = 257,

    // board actions
    ActionAborted = 350,
    ActionCanceled = 351,
    ActionCoin = 352,
    ActionInterrupt = 353,
    ActionInhibit = 354,
    ActionNotFound = 355,

    // configuration
    ConfigLoading = 400,
    ConfigGeneral = 401,
    ConfigNotFound = 402,
    ConfigSyntax = 403,
    ConfigSize = 404,
    ConfigIo = 405,
    ConfigCorrupt = 406,

    // a board code byte without translation
    CodeTranslationMissing = 999,
};

// The enumerator's name; "UnknownErrorCode" for any other number.
std::string ec2str(ErrorCode ec);

// The exchange failed on the line (no answer, a garbled or refused frame),
// not by the board's answer: the board may have carried the command out.
bool isTransmissionFailure(ErrorCode ec);

} // namespace Common
