// The run's failure handling and events: the first failure is latched in
// the state, and from then on nothing more is read or written.
#include "zavExtractionState.h"

void latch(ExtractionState *state, QELStatus status)
{
    if (state->latchedError == QELError_NoErr)
        state->latchedError = status;
}

QELStatus raiseEvent(ExtractionState *state, ExtractionEvent &event)
{
    if (state->callback == nullptr)
        return QELError_NoErr;
    return state->callback(nullptr, &event, state->userData);
}

void raiseEntryFailed(ExtractionState *state, const char *name, QELStatus status)
{
    ExtractionEvent event{};
    event.kind = ExtractionEvent_EntryFailed;
    event.a.path = name;
    event.b.status = status;
    raiseEvent(state, event);
}

bool closeOutputFile(std::FILE *file)
{
    bool ok = std::ferror(file) == 0;
    if (std::fclose(file) != 0)
        ok = false;
    return ok;
}
