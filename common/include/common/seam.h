// The one way a program says that a feature it calls on is not built yet.
// Every such place calls seamNotBuilt with the feature's name, so a search
// for "seamNotBuilt" lists every gap of the tree, and a person reading the
// log sees one form: "<feature> is not built yet".
#pragma once
#include <string_view>

// Logs "<feature> is not built yet" (events priority) the first time a
// process calls it for that feature; later calls log nothing. Always returns
// -1, so a seam that stands for a call that can fail reads
// `return seamNotBuilt("the snapshot service");`.
int seamNotBuilt(std::string_view feature);
