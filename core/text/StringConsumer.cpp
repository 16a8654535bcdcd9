/*
 * Defines StringConsumer's virtual members out of line; consume does nothing.
 */
#include "core/text/StringConsumer.h"

namespace tessaro {

StringConsumer::~StringConsumer() = default;

void StringConsumer::consume(const StringBuffer&) {}

} // namespace tessaro
