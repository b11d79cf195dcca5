import sys

from scribe_runner import main

sys.exit(main())
