"""`python -m halvo.reporter RUN_DIRECTORY`: rebuild a run's report files from its journal."""
import sys

from halvo.reporter.journal import main

sys.exit(main())
