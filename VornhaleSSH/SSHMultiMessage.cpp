#include "VornhaleSSH/SSHMultiMessage.hpp"

#include "platform/Check.hpp"

namespace vornhale::ssh {

const SSHMessage& SSHMultiMessage::operator[](std::size_t position) const {
    VORNHALE_PRECONDITION(position < count_, "multi-message position past its messages");
    return position == 0 ? first_ : *second_;
}

SSHMultiMessage::Iterator& SSHMultiMessage::Iterator::operator++() {
    VORNHALE_PRECONDITION(owner_ && position_ < owner_->count_, "multi-message position stepped past its end");
    ++position_;
    return *this;
}

std::size_t writeEncryptablePayload(ByteBuffer& buffer, const SSHEncryptablePayload& payload) {
    return writeSSHMessage(buffer, payload.message);
}

} // namespace vornhale::ssh
