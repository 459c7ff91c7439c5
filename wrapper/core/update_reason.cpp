/*
 * Looks a reason up by its exact, case-sensitive name, scanning kUpdateReasons in order.
 */
#include "update_reason.h"

namespace tarvo {

std::optional<UpdateReason> reasonNamed(std::string_view name) {
    for (const UpdateReason reason : kUpdateReasons)
        if (reasonName(reason) == name) return reason;
    return std::nullopt;
}

}  // namespace tarvo
