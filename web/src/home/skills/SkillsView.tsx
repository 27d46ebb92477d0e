export function SkillsView() {
  return <div className="home-page" id="skills-view" />;
}
