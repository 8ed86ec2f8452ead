// The action keys `/press` understands, in the order they are compared.
#include "service/press.h"

namespace qp::service {

const std::vector<Action>& dispatch_table() {
    static const std::vector<Action> table = {
    };
    return table;
}

}  // namespace qp::service
