#pragma once
#include "core/json.hpp"

namespace nimbrel {

// The form in which a work reaches the front end: the Work's fields (null where it lacks one) plus
// type_name, age, preview and the work's page link in place of its image URL.
Json work_view(const Json& work);
Json work_views(const Json& works);

}  // namespace nimbrel
