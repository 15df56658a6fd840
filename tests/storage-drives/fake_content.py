"""Content the fake services keep on disk, one file per stored item."""
import os


def empty_folder(path):
    """The folder made or emptied."""
    if os.path.isdir(path):
        for name in os.listdir(path):
            os.unlink(os.path.join(path, name))
    os.makedirs(path, exist_ok=True)


def replace_content(target, data=None, source=None):
    """The target's content swapped whole for the bytes or for a spooled file."""
    if source is not None:
        os.replace(source, target)
        return
    with open(target + ".new", "wb") as out:
        out.write(data)
    os.replace(target + ".new", target)
