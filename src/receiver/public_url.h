#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace inkrelay::receiver {

// The public pairing link: publicURL with its fragment replaced by the encoded
// query "localUrl=<localURL>&ticket=<ticket>". Errors: "invalid public URL %q"
// when publicURL is not an https URL with a host.
base::Result<std::string> buildPublicURL(std::string_view publicURL, std::string_view localURL,
                                         std::string_view ticket);

}  // namespace inkrelay::receiver
