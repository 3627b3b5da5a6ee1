#pragma once
// Query strings as browsers send form data: UTF-8, blanks as "+", everything but letters, digits
// and "_.-~" percent-encoded.
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace nimbrel {

std::string form_escape(std::string_view text);

// `params` is null, an object, or an array of [key, value] pairs, encoded in their order. A value
// that is an array repeats its key once per element (pixiv's "ids[]" lists); other values take
// their text form.
std::string encode_params(const Json& params);

// "%XX" sequences decoded, nothing else changed ("+" stays): credentials inside proxy URLs.
std::string percent_decode_plain(std::string_view text);

}  // namespace nimbrel
