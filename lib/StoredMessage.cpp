#include "StoredMessage_p.h"

#include "GObjectPtr.h"

namespace {

// The bytes that a memory stream reads where they are, kept with it.
struct SharedBytes {
    QByteArray bytes;
    GByteArray* array = nullptr;
};

void releaseSharedBytes(gpointer data)
{
    auto* shared = static_cast<SharedBytes*>(data);
    // The wrapper only: the bytes belong to the QByteArray.
    g_byte_array_free(shared->array, FALSE);
    delete shared;
}

// A memory stream that reads the bytes in place: it holds a shared
// reference to them, and every part that GMime cuts from it holds the
// stream, so that they live as long as the message built from them. Bytes
// that the array does not own (QByteArray::fromRawData) are copied, since
// their owner may free them before the message goes. Null for more bytes
// than a GByteArray holds.
GMimeStream* sharedStream(const QByteArray& bytes)
{
    if (quint64(bytes.size()) > G_MAXUINT)
        return nullptr;
    // An array has no capacity of its own over raw data.
    auto* shared = new SharedBytes{bytes.capacity() > 0 ? bytes : QByteArray(bytes.constData(), bytes.size())};
    // GMime only reads it.
    auto* data = reinterpret_cast<guint8*>(const_cast<char*>(shared->bytes.constData()));
    shared->array = g_byte_array_new_take(data, gsize(shared->bytes.size()));
    GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(shared->array);
    g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
    g_object_set_data_full(G_OBJECT(stream), "shared-bytes", shared, releaseSharedBytes);
    return stream;
}

} // namespace

GMimeMessage* StoredMessage::parse(const QByteArray& bytes, GMimeParserOptions* options)
{
    GObjectPtr<GMimeStream> stream(sharedStream(bytes));
    if (!stream)
        return nullptr;
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    return g_mime_parser_construct_message(parser.get(), options);
}
