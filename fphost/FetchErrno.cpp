/*
 * Translates a failure into an errno by searching a small table of domain and code pairs; other
 * exceptions are first converted to Error.
 */
#include "fphost/FetchErrno.hpp"

#include <cerrno>

namespace vornhale::fp {

int fetchErrno(const Error& failure) {
    struct Mapping {
        ErrorDomain domain;
        int code;
        int error;
    };
    static constexpr Mapping mappings[] = {
        {ErrorDomain::fileProvider, fileProviderCode::serverUnreachable, ENETDOWN},
        {ErrorDomain::fileProvider, fileProviderCode::notAuthenticated, EACCES},
        {ErrorDomain::fileProvider, fileProviderCode::insufficientQuota, EDQUOT},
        {ErrorDomain::fileProvider, fileProviderCode::noSuchItem, ENOENT},
        {ErrorDomain::cocoa, cocoaCode::userCancelled, EINTR},
    };
    // Domain and code must both match, so an equal code from another domain falls through to EIO.
    for (const auto& m : mappings)
        if (failure.is(m.domain, m.code))
            return m.error;
    return EIO;
}

int fetchErrno(const std::exception& failure) {
    return fetchErrno(Error::from(failure));
}

} // namespace vornhale::fp
