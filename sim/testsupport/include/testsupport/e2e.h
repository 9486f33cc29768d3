// Everything an end-to-end test uses: the private mount namespace, child
// programs, waits with deadlines, the simulated board and the skip rule.
#pragma once
#include "testsupport/board.h"
#include "testsupport/namespace.h"
#include "testsupport/process.h"
#include "testsupport/skip.h"
#include "testsupport/wait.h"
