// The page's files as kv31ctl serve embeds them: index.html at / and under /page/, the rest of
// page/ under /page/, and Debian's dygraphs under /lib/.
#pragma once

#include "assets.h"

namespace serve {

web::Assets PageAssets();

} // namespace serve
