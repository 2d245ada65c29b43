#include "native/constants.h"

namespace mirevo {

// Every constant of this extension, newest first. Constants register while
// the extension's static objects are built, long before any is made.
static constinit Constant *constants = nullptr;

Constant::Constant() : next_(constants) { constants = this; }

void make_constants() {
    for (Constant *c = constants; c; c = c->next_) {
        if (c->object_) continue;
        c->object_ = c->make();
        if (!c->object_) throw nb::python_error();
    }
}

namespace name {
const Name logger{"logger"}, get{"get"}, empty{""};
const Name dunder_enter{"__enter__"}, dunder_exit{"__exit__"};
}  // namespace name
namespace level {
const Name info{"info"}, success{"success"}, warning{"warning"}, error{"error"};
}

}  // namespace mirevo
