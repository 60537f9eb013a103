// Building blocks of composed messages: the media type of a file by its extension,
// and the two transfer encodings the composer uses (quoted-printable for the text,
// base64 in 76-character lines for files). Both encoders work on slices so that a
// large body or file is never held twice in memory.
#pragma once

#include <string>
#include <string_view>

namespace quillpost::smtp {

// The media type for a file-name extension given with its dot (".pdf"), matched
// without regard to case: from the host's /etc/mime.types, else from a built-in list
// of common types. Empty when neither knows the extension.
std::string mimeTypeByExtension(std::string_view ext);

// Quoted-printable encoding by the rules of RFC 2045: every line break of the input
// (CR LF, lone LF, lone CR) becomes CR LF, lines are at most 76 characters with soft
// line breaks, "=" and bytes outside printable ASCII become "=XX", and a space or tab
// before a line break or at the very end is encoded as well.
class qpEncoder {
  public:
    // Encodes `in`, appending finished output to `out`. A partial line stays buffered.
    void write(std::string_view in, std::string& out);
    // Ends the encoding: settles the last line and appends it to `out`.
    void close(std::string& out);

  private:
    void put(char c, std::string& out);
    void encode(unsigned char c, std::string& out);
    void lineBreak(std::string& out);
    void softBreak(std::string& out);
    void settleTrailingBlank(std::string& out);

    std::string line_;
    bool cr_ = false;  // the last input byte was a CR (a following LF belongs to it)
};

// Standard base64 (RFC 4648, padded) of `in`, appended to `out` without line breaks.
void base64Append(std::string_view in, std::string& out);

}  // namespace quillpost::smtp
