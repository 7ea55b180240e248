"""Prints a line and logs one: the task's first writes to the screen."""
import logging

from halvo import qintal


class Speaking(qintal.Testcase):
    @qintal.test
    def speak(self):
        print("printed by the task", flush=True)
        logging.getLogger("halvo.printing").warning("logged by the task")
