// The group "upgrade": the form of "download.html" through which the browser
// posts the online upgrade request itself (the unit could not, or was asked
// not to). Both words are empty unless this request prepared one.
#include "groups/render_groups.h"
#include "web/upgrade.h"

int groupUpgrade(int command, FILE* out, void*, int, uint32_t key, const char* word) {
  switch (command) {
    case gfaInit: return 0;
    case gfaTest:
      if (key == wordKey("form")) return upgradeFormAction().empty() ? 5 : 4;
      return 1;
    case gfaIter1: return 0;
    case gfaIter2: return 2;
    case gfaInsert: break;
    default: return 0;
  }
  switch (key) {
    case wordKey("actn"): renPutText(out, upgradeFormAction()); break;
    case wordKey("fiel"): renPutText(out, UPGRADE_FIELD); break;
    case wordKey("requ"): renPutText(out, upgradeFormRequest()); break;
    default: renUnknown(out, word);
  }
  return 0;
}
