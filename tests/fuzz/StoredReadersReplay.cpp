// Runs inputs through the readers of the stored-files fuzz target without the
// fuzzer: every file of the folders given, in name order, through the reader
// named first.
//
//   zq_stored_readers_replay <reader> <folder>...
//
// The test suite runs each reader this way on its seeds and on the inputs
// that once found a fault in it (tests/fuzz/regressions/<reader>), in the
// sanitized tree too.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize (int*, char***);
extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);
void finishStoredReadersFuzz();

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: %s <reader> <folder>...\n", argv[0]);
        return 2;
    }
    setenv ("ZQ_FUZZ_READER", argv[1], 1);
    LLVMFuzzerInitialize (&argc, &argv);

    int inputs = 0;
    for (int i = 2; i < argc; ++i)
    {
        auto files = juce::File (juce::String (argv[i])).findChildFiles (juce::File::findFiles, false, "*");
        files.sort();
        for (const auto& file : files)
        {
            juce::MemoryBlock bytes;
            if (! file.loadFileAsData (bytes))
            {
                std::fprintf (stderr, "cannot read %s\n", file.getFullPathName().toRawUTF8());
                return 1;
            }
            // Named before it is read: a crash names its input.
            std::printf ("%s: %s\n", argv[1], file.getFullPathName().toRawUTF8());
            std::fflush (stdout);
            LLVMFuzzerTestOneInput (static_cast<const uint8_t*> (bytes.getData()), bytes.getSize());
            ++inputs;
        }
    }
    finishStoredReadersFuzz();
    std::printf ("%s: %d inputs read\n", argv[1], inputs);
    return inputs > 0 ? 0 : 1;
}
