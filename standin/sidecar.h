#pragma once
// "--sidecar": the web server the desktop application starts and talks to.
#include "behaviour.h"

namespace standin {

int run_sidecar(const Behaviour& behaviour);

}  // namespace standin
