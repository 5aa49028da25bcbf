#pragma once

#include "Platform/ML/MLBackend.h"

// The model runtime's module, opened through the program's module loader
// (BackendModule.h) by the first model loaded or written.
namespace MLBackendModule {

// Its backend, with the runtime's thread settings applied by the first call.
// Throws MLModelError ("cannot load the model runtime: ...") when the module
// cannot be opened.
const MLBackend &shared();

} // namespace MLBackendModule
