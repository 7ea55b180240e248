"""Cleaner classes: what a clean does to one device, as a record."""


class ImageCleaner:
    """Would load `images` onto a device and reset its configuration."""

    steps = ("connect", "load_images", "reset_config")

    def __init__(self, devices=None, images=None, device_images=None, **options):
        self.devices = devices
        self.images = images or []
        self.device_images = device_images or {}
        self.options = options

    def applies_to(self, name):
        return self.devices is None or name in self.devices

    def plan(self, device):
        images = self.device_images.get(device.name) or self.images
        return {"steps": list(self.steps), "images": list(images),
                "options": {key: str(value) for key, value in self.options.items()}}


class FailingCleaner(ImageCleaner):
    """A cleaner whose device never comes back: its clean fails."""

    def plan(self, device):
        raise RuntimeError("device %s did not come back after the reset" % device.name)
