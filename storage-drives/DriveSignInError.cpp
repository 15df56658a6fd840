/*
 * Builds the user's text for a sign-in error from its case and payload, then keeps both, so
 * callers can test the case without parsing what().
 */
#include "storage-drives/DriveSignInError.hpp"

namespace vornhale::drives {

namespace {

std::string textOf(DriveSignInError::Case which, const std::string& payload) {
    using Case = DriveSignInError::Case;
    switch (which) {
    case Case::listenerFailed: return "Vornhale could not wait for the browser: " + payload;
    case Case::denied: return "Access was not granted."; // the service's description is not shown
    case Case::authorizationFailed: return "Sign-in failed: " + payload;
    case Case::tokenExchangeFailed: return "Sign-in could not be completed: " + payload;
    // Here the payload is the whole message, so the thrower must pass a full sentence.
    case Case::missingPermission: return payload;
    case Case::timedOut: return "Sign-in was not finished in time.";
    case Case::missingRefreshToken: return "The service did not grant lasting access. Try signing in again.";
    }
    return payload;
}

} // namespace

// The base class is initialised first, so textOf reads payload before it is moved into payload_.
DriveSignInError::DriveSignInError(Case which, std::string payload)
    : Error(textOf(which, payload)), which_(which), payload_(std::move(payload)) {}

} // namespace vornhale::drives
