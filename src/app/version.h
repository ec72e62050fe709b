// The version that `varnel --version` prints. The build passes the project
// version as VARNEL_VERSION; the fallback is that same version, for a
// compile without the definition.
#pragma once

#ifndef VARNEL_VERSION
#define VARNEL_VERSION "1.0.0"
#endif
