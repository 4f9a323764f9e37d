#pragma once
// Why something the core did failed, as a typed value: each front end says it in its own words
// (the window keeps its fixed status texts, the command line names the cause).

#include <QString>

namespace core {

struct Failure {
    enum class Kind {
        None,
        HttpStatus,         // code: the status, 400 or more
        ConnectionRefused,  // nobody listens at the host's port
        HostNotFound,       // the host name does not resolve
        TlsVerification,    // the server's certificate was not accepted
        TimedOut,           // code: the time allowed, in milliseconds (0 when not known)
        TooSlow,            // the server sent too little for too long (a header, or data)
        Network,            // any other transfer failure
        TooLarge,           // code: the limit in bytes
        CutShort,           // a compressed stream, or a body, ended before its end
        NotDeflate,         // the answer is not the raw deflate data it should be
        Empty,              // the answer, or what it inflates to, holds no bytes
        WriteFailed,        // code: errno (ENOSPC when the disk is full)
        NameTaken,          // no free name was found for the file
    };

    Kind kind = Kind::None;
    long long code = 0;
    // The words of the library that failed (libcurl's error text, the downloader's error, zlib's
    // message), untranslated; may be empty.
    QString detail;

    explicit operator bool() const { return kind != Kind::None; }
    bool operator==(const Failure&) const = default;
};

}  // namespace core
