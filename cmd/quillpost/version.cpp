// The build identity, passed in by the build so that only this unit is rebuilt when
// it changes.
#include "app.h"
#include "qp_version.h"

namespace quillpost::app {

const char* const buildVersion = QP_BUILD_VERSION;
const char* const buildPlatform = QP_BUILD_PLATFORM;

}  // namespace quillpost::app
