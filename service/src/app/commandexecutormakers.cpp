#include "commandexecutormakers.h"

const CCommandExecutorMakers& CCommandExecutorMakers::defaults()
{
    // Filled in by the files that bring the executor classes; an empty maker keeps its rows
    // unsupported.
    static const CCommandExecutorMakers makers = [] {
        CCommandExecutorMakers m;
        return m;
    }();
    return makers;
}
