"""The panel document's scripts as assets/admin/panel-scripts.txt lists them, the one list the
build embeds, routes and tags them from."""
import os
from typing import NamedTuple, Optional

SOURCE = os.environ.get("ZEL_GATE_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ADMIN_DIR = os.path.join(SOURCE, "assets", "admin")


class PanelScript(NamedTuple):
    file: str                     # the name it is served under /assets/
    entry: Optional[str] = None   # for a script the build joins: its top ES module, under assets/admin

    @property
    def address(self):
        return "/assets/" + self.file

    @property
    def sources(self):
        """The files under assets/admin it is made of: itself, or every module of its entry's folder."""
        if self.entry is None:
            return [self.file]
        folder = os.path.dirname(self.entry)
        return sorted(os.path.join(folder, name) for name in os.listdir(os.path.join(ADMIN_DIR, folder))
                      if name.endswith(".js"))


def panel_scripts():
    scripts = []
    with open(os.path.join(ADMIN_DIR, "panel-scripts.txt"), encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            file, _, entry = line.partition(" from ")
            scripts.append(PanelScript(file, entry or None))
    return scripts


def panel_sources():
    """Every file under assets/admin that the panel's scripts are made of."""
    return [source for script in panel_scripts() for source in script.sources]
