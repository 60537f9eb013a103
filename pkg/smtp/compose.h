// The MIME composer behind Client::SendMail: writes a composed message through a
// write-closer opened for the mail's envelope.
#pragma once

#include "smtp.h"

namespace quillpost::smtp {

// The body of Client::SendMail.
asio::awaitable<Status> sendMail(Client& client, const Mail& mail,
                                 std::vector<Attachment> attachments);

// 60 lower-case hexadecimal digits from the system's cryptographic random source.
std::string randomBoundary();

}  // namespace quillpost::smtp
