#pragma once

namespace tessaro {

class StringBuffer;

// Something that strings can be handed to one at a time. The string array
// carries it as its first base; the hook is a place for a receiver that wants
// to see each string as it is produced, and does nothing by default.
class StringConsumer {
public:
    StringConsumer() = default;
    virtual ~StringConsumer();

    // Offered one string (borrowed for the call); the default ignores it.
    virtual void consume(const StringBuffer& s);
};

} // namespace tessaro
