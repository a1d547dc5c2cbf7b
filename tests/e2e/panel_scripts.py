"""The panel document's scripts as assets/admin/panel-scripts.txt lists them, the one list the
build embeds, routes and tags them from."""
import os
from typing import NamedTuple

SOURCE = os.environ.get("ZEL_GATE_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ADMIN_DIR = os.path.join(SOURCE, "assets", "admin")


class PanelScript(NamedTuple):
    file: str     # path under assets/admin
    module: bool  # loaded with type="module"

    @property
    def address(self):
        return "/assets/" + self.file


def panel_scripts():
    scripts = []
    with open(os.path.join(ADMIN_DIR, "panel-scripts.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            file, _, kind = line.partition(" ")
            scripts.append(PanelScript(file, kind == "module"))
    return scripts
