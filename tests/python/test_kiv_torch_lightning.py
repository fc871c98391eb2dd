"""Lightning's CheckpointIO over the store: a Trainer saves into the local store in the
background, resumes from it, and a failed background save is raised when the fit ends."""

import pytest

torch = pytest.importorskip('torch')
pl = pytest.importorskip('lightning.pytorch')

from torch.utils.data import DataLoader, TensorDataset  # noqa: E402

from kiv_torch import StoreInfo, checkpoint  # noqa: E402
from kiv_torch.lightning import KivCheckpointIO  # noqa: E402


class Regression(pl.LightningModule):
    def __init__(self):
        super().__init__()
        self.layer = torch.nn.Linear(4, 1)

    def training_step(self, batch, _index):
        x, y = batch
        return torch.nn.functional.mse_loss(self.layer(x), y)

    def configure_optimizers(self):
        return torch.optim.SGD(self.parameters(), lr=0.1)


def loader():
    g = torch.Generator().manual_seed(0)
    x = torch.randn(64, 4, generator=g)
    return DataLoader(TensorDataset(x, x.sum(1, keepdim=True)), batch_size=16)


def trainer(io, tmp_path, epochs):
    return pl.Trainer(max_epochs=epochs, plugins=[io], enable_checkpointing=False, logger=False,
                      enable_progress_bar=False, enable_model_summary=False, default_root_dir=str(tmp_path),
                      accelerator='cpu', devices=1, deterministic=True)


@pytest.fixture
def store(kivstore_vhosts):
    s = kivstore_vhosts
    return StoreInfo(s.endpoint, cred_path=s.cred_path, config_path=s.config_path)


@pytest.mark.parametrize('async_save', [True, False])
def test_save_and_resume_through_the_store(store, tmp_path, async_save):
    torch.manual_seed(0)
    io = KivCheckpointIO(store, async_save=async_save)
    model = Regression()
    first = trainer(io, tmp_path, 1)
    first.fit(model, loader())
    uri = 'kiv://kiv-data/lightning/epoch-1.ckpt'
    first.save_checkpoint(uri)
    saved = {k: v.clone() for k, v in model.state_dict().items()}
    # the save copied the weights before it returned: training on changes nothing stored
    with torch.no_grad():
        model.layer.weight.add_(1.0)
    io.teardown()
    stored = checkpoint.load(uri, store=store)
    assert (stored['global_step'], stored['epoch']) == (first.global_step, first.current_epoch) == (4, 1)
    assert all(torch.equal(stored['state_dict'][k], v) for k, v in saved.items())

    resumed = Regression()
    again = trainer(KivCheckpointIO(store, async_save=async_save), tmp_path, 2)
    again.fit(resumed, loader(), ckpt_path=uri)
    # one more epoch of 4 steps from the stored step
    assert again.global_step == 8 and again.current_epoch == 2


def test_a_failed_background_save_is_raised_at_teardown(store):
    io = KivCheckpointIO(store)
    io.save_checkpoint({'w': torch.zeros(3)}, 'kiv://no-such-bucket/x.ckpt')
    with pytest.raises(FileNotFoundError, match='kiv://no-such-bucket/x.ckpt'):
        io.teardown()


def test_remove_and_load_wait_for_the_save_of_their_path(store):
    io = KivCheckpointIO(store)
    uri = 'kiv://kiv-data/lightning/wait.ckpt'
    io.save_checkpoint({'w': torch.arange(1 << 16)}, uri)
    assert torch.equal(io.load_checkpoint(uri)['w'], torch.arange(1 << 16))
    io.save_checkpoint({'w': torch.zeros(4)}, uri)
    io.remove_checkpoint(uri)
    io.teardown()
    with pytest.raises(FileNotFoundError):
        checkpoint.load(uri, store=store)
    io.remove_checkpoint(uri)  # gone already: no failure
