import sys

from mirevo_bridge_sim import main

sys.exit(main())
