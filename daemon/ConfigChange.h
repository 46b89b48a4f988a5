// A change of the stored settings of a port (or of any level of the
// properties store) that the port's stack hears of: the change is stored,
// then PH_CONFIG_CHANGED goes to the stack. A stack that refuses the change
// (any failure but PHR_NOT_SUPPORTED, which says it has nothing to apply)
// keeps its settings: the level is put back as it was before the change, and
// the refusal is the change's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Data.h"

namespace ConfigChange {

// store writes the change under the change lock; false: nothing is stored,
// nobody is told, and the answer is PHR_INVALID_CONFIGURATION. tell sends
// PH_CONFIG_CHANGED and answers its result.
uint32_t Apply(const std::string& level, const std::function<bool()>& store, const std::function<uint32_t()>& tell);

// The same for a port the caller has not open: through a temporary
// connection on level that holds the port's configuration lock while the
// change is stored and told, so no client holding that port sees it half-way.
// changed is PH_CONFIG_CHANGED's input. A failed open or lock answers its
// code.
uint32_t ApplyLocked(const std::string& level, const std::function<bool()>& store, const CData& changed);

} // namespace ConfigChange
