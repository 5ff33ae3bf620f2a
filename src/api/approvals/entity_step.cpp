#include "api/approvals/engine.hpp"

namespace tallvane::api::approvals {

void install_entity_step() {}

}  // namespace tallvane::api::approvals
